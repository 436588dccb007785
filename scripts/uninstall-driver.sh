#!/bin/sh
# Removes the audio driver bundle from the plug-in folder of the emulated machine
# (EMULATED_MACHINE_ROOT, default /). Removing a driver that is not installed succeeds.
#
#   uninstall-driver.sh
#
# Without the audio daemon, the emulated audio service runs inside each client process, so the
# next process no longer loads the driver. A running velmo-audiod keeps the driver it loaded when
# it started until it is restarted (scripts/audiod-stop, scripts/audiod-start).
set -eu

if [ "$#" -ne 0 ]; then
  echo "usage: uninstall-driver.sh" >&2
  exit 2
fi
root=${EMULATED_MACHINE_ROOT:-/}
rm -rf "${root%/}/Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver"
