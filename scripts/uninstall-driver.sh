#!/bin/sh
# Removes the audio driver bundle from the plug-in folder of the emulated machine
# (EMULATED_MACHINE_ROOT, default /). Removing a driver that is not installed succeeds.
#
#   uninstall-driver.sh
#
# The emulated audio service runs inside each client process, so the next process no longer
# loads the driver: there is no long-running service to restart.
set -eu

if [ "$#" -ne 0 ]; then
  echo "usage: uninstall-driver.sh" >&2
  exit 2
fi
root=${EMULATED_MACHINE_ROOT:-/}
rm -rf "${root%/}/Library/Audio/Plug-Ins/HAL/ZentariAudioEngine.driver"
