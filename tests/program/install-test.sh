#!/usr/bin/env bash
# Installs the test build with scripts/install into a private home and
# checks the layout: the version directory, `current`, the program link, the
# desktop entry with its nimbra:// handler, the icon and Info.json. The
# user's data folder is not the default one: the desktop entry and the icon
# must follow XDG_DATA_HOME, where the desktop looks for them. Never touches
# the real user's files.
set -euo pipefail
source_dir=$1
build_dir=$2
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/data
unset NIMBRA_INSTALL_PREFIX NIMBRA_UPDATE_FEED_URL NIMBRA_UPDATE_PUBLIC_KEY

fail() { echo "install-test: $*" >&2; exit 1; }

NIMBRA_INSTALL_BUILD_DIR=$build_dir NIMBRA_BUILD_NUMBER=41 bash "$source_dir/scripts/install" >/dev/null
version=$(sed -n 's/^project(nimbra VERSION \([0-9][0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
root=$home/.local/lib/nimbra
[[ $(readlink "$root/current") == "$version" ]] || fail "current does not name $version"
[[ -x $root/$version/nimbra && -x $root/$version/nimbra-pdf-text ]] || fail "the programs are missing"
[[ $(readlink -f "$home/.local/bin/nimbra") == "$(readlink -f "$root/$version/nimbra")" ]] || fail "bin/nimbra"
python3 - "$root/$version/Info.json" <<'PY' || fail "Info.json"
import json, sys
info = json.load(open(sys.argv[1]))
assert info["CFBundleVersion"] == "41" and "NimbraUpdateFeedURL" not in info, info
PY
# The installed program answers the updater's check of a version, with no
# environment at all, from the Info.json beside it.
[[ $(env -i "$root/$version/nimbra" --version) == "Nimbra $version (41)" ]] ||
  fail "nimbra --version: $(env -i "$root/$version/nimbra" --version 2>&1)"
entry=$XDG_DATA_HOME/applications/com.tolvane.Nimbra.desktop
grep -qx "Exec=$home/.local/bin/nimbra %u" "$entry" || fail "the desktop entry's Exec"
grep -qx "MimeType=x-scheme-handler/nimbra;" "$entry" || fail "the nimbra:// handler"
grep -q "<svg" "$XDG_DATA_HOME/icons/hicolor/scalable/apps/com.tolvane.Nimbra.svg" || fail "the icon"
[[ ! -e $home/.local/share ]] || fail "files outside XDG_DATA_HOME: $(cd "$home/.local/share" && find . -type f)"
if command -v xdg-mime >/dev/null; then
  [[ $(xdg-mime query default x-scheme-handler/nimbra) == com.tolvane.Nimbra.desktop ]] || fail "xdg-mime default"
fi

# A second install of the same version, with update keys: current still
# names the version, the old copy is gone, and Info.json carries every key.
NIMBRA_INSTALL_BUILD_DIR=$build_dir NIMBRA_BUILD_NUMBER=42 \
  NIMBRA_UPDATE_FEED_URL=https://updates.example.com/updates/stable/appcast.xml \
  NIMBRA_UPDATE_PUBLIC_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= \
  bash "$source_dir/scripts/install" >/dev/null
[[ $(readlink "$root/current") == "$version" ]] || fail "current after a reinstall"
[[ $(ls -A "$root" | sort | tr '\n' ' ') == "$version current " ]] || fail "left over: $(ls -A "$root")"
python3 - "$root/$version/Info.json" <<'PY' || fail "Info.json with update keys"
import json, sys
info = json.load(open(sys.argv[1]))
assert info["CFBundleVersion"] == "42", info
assert info["NimbraUpdateRequireSignedFeed"] is True and info["NimbraUpdateAutomaticChecks"] is False, info
assert info["NimbraUpdatePublicKey"].endswith("="), info
PY
echo "install-test: ok"
