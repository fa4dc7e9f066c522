#!/usr/bin/env bash
# Installs Tessarin from a build tree.
#   install.sh all BUILD      the program, the privileged reader, its polkit action, the menu
#                             entry and the icon
#   install.sh reader BUILD   only the reader and its action, and only when either is missing
#                             or older than the build (what `make run` needs to scan a drive)
# The reader must be owned by root in a folder only root may change: the password prompt runs
# it as administrator, so a copy the user could replace would hand root to any program.
set -euo pipefail
mode=${1:?all or reader}
build=$(cd "${2:?build folder}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

prefix=${PREFIX:-/usr/local}
libexec=$prefix/libexec/tessarin
helper=$libexec/tsn-helper
action=${POLKIT_ACTIONS:-/usr/share/polkit-1/actions}/app.tessarin.desktop.read-disk.policy

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stale() {  # installed file, what it is made from
  [[ ! -e "$1" || "$2" -nt "$1" ]]
}

install_reader() {
  local policy=$work/read-disk.policy
  sed "s|@HELPER@|$helper|g" "$here/app.tessarin.desktop.read-disk.policy.in" >"$policy"
  "${sudo[@]}" install -d -o root -g root -m 0755 "$libexec"
  "${sudo[@]}" install -o root -g root -m 0755 "$build/app/tsn-helper" "$helper"
  "${sudo[@]}" install -D -o root -g root -m 0644 "$policy" "$action"
  echo "Installed the reader at $helper and its polkit action at $action"
}

# The menu's and the launcher's icon: the drawing itself, and the sizes the build renders of it
# for desktops that do not scale drawings. The window carries its own copies.
install_icons() {
  local icons=$prefix/share/icons/hicolor size png
  "${sudo[@]}" install -D -m 0644 "$root/app/desktop/icon.svg" "$icons/scalable/apps/tessarin.svg"
  for size in 32 128 256; do
    png=$build/app/icons/${size}x${size}.png
    # The build names its 256-pixel rendering as the double-density 128.
    [[ $size -eq 256 ]] && png=$build/app/icons/128x128@2x.png
    "${sudo[@]}" install -D -m 0644 "$png" "$icons/${size}x${size}/apps/tessarin.png"
  done
}

case $mode in
  reader)
    if stale "$helper" "$build/app/tsn-helper" ||
       stale "$action" "$here/app.tessarin.desktop.read-disk.policy.in"; then
      install_reader
    fi
    ;;
  all)
    install_reader
    # The program finds its image tool beside itself, so both live in the reader's folder and
    # the command on the PATH is a link to the program there.
    "${sudo[@]}" install -o root -g root -m 0755 "$build/app/tessarin" "$build/app/tsn-imgtool" \
      "$libexec/"
    "${sudo[@]}" install -d -m 0755 "$prefix/bin"
    "${sudo[@]}" ln -sfn "$libexec/tessarin" "$prefix/bin/tessarin"
    entry=$work/tessarin.desktop
    sed "s|@BIN@|$prefix/bin/tessarin|g" "$here/tessarin.desktop.in" >"$entry"
    "${sudo[@]}" install -D -m 0644 "$entry" "$prefix/share/applications/tessarin.desktop"
    install_icons
    echo "Installed Tessarin: $prefix/bin/tessarin, its menu entry and icon under $prefix/share"
    ;;
  *)
    echo "usage: install.sh all|reader BUILD" >&2
    exit 2
    ;;
esac
