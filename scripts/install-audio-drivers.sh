#!/bin/sh
# Installs the audio driver bundle shipped in a folder into the plug-in folder of the emulated
# machine (EMULATED_MACHINE_ROOT, default /), replacing an installed copy in one step.
#
#   install-audio-drivers.sh velmo FOLDER      FOLDER holds ZentariAudioEngine.driver
#
# The installed copy of this script knows where the installed bundle is (default_folder, set when
# the project is installed) and takes it when no FOLDER is given.
#
# Without the audio daemon, the emulated audio service runs inside each client process and loads
# the installed plug-ins when that process first uses audio, so the next process sees the new
# driver. A running velmo-audiod loaded them when it started and keeps them: restart it
# (scripts/audiod-stop, scripts/audiod-start) for its clients to see the new driver.
set -eu

default_folder=

if [ -n "$default_folder" ]; then
  usage="usage: install-audio-drivers.sh velmo [FOLDER]"
else
  usage="usage: install-audio-drivers.sh velmo FOLDER"
fi
if [ "$#" -lt 1 ] || [ "$#" -gt 2 ] || [ "$1" != "velmo" ] || { [ "$#" -eq 1 ] && [ -z "$default_folder" ]; }; then
  echo "$usage" >&2
  exit 2
fi
source_folder=${2:-$default_folder}
bundle="$source_folder/ZentariAudioEngine.driver"
if [ ! -d "$bundle" ]; then
  echo "install-audio-drivers.sh: no ZentariAudioEngine.driver in $source_folder" >&2
  exit 1
fi

root=${EMULATED_MACHINE_ROOT:-/}
plugins="${root%/}/Library/Audio/Plug-Ins/HAL"
mkdir -p "$plugins"

# Copy beside the destination first, so a failed copy never leaves half a bundle installed.
# The copy follows symbolic links (the bundle itself may be one, as may files inside it): what is
# installed is a bundle of its own, which keeps working when the folder it came from goes away.
staging=$(mktemp -d "$plugins/.ZentariAudioEngine.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp -R -L "$bundle" "$staging/ZentariAudioEngine.driver"
rm -rf "$plugins/ZentariAudioEngine.driver"
mv "$staging/ZentariAudioEngine.driver" "$plugins/ZentariAudioEngine.driver"
