#!/usr/bin/env bash
# Builds the Debian package of a build folder with CPack and checks it: control fields, contents,
# the .desktop file (desktop-file-validate), and, as root, installation and removal with apt-get.
# Usage: tools/package-test.sh BUILD_DIR. Exits 77 (skipped) after the static checks when it cannot
# install (not root, or a tessaron package is installed already, which it leaves alone).
set -euo pipefail
build="$(cd "${1:?usage: package-test.sh BUILD_DIR}" && pwd)"
out="$build/package"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
expect() { # expect TEXT PATTERN WHAT
    grep -Eq -- "$2" <<<"$1" || fail "$3: no match for '$2' in:"$'\n'"$1"
}

rm -rf "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$out"/tessaron_*_amd64.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "expected one tessaron_*_amd64.deb in $out"
deb="${debs[0]}"
echo "package: $deb ($(stat -c %s "$deb") bytes)"

info="$(dpkg-deb -I "$deb")"
expect "$info" '^ Package: tessaron$' "control"
expect "$info" '^ Version: [0-9]+\.[0-9]+\.[0-9]+$' "control"
expect "$info" '^ Architecture: amd64$' "control"
expect "$info" '^ Maintainer: .+<.+@.+>$' "control"
expect "$info" '^ Section: utils$' "control"
expect "$info" '^ Description: .+' "control"
expect "$info" '^ Recommends: pkexec$' "control"
depends="$(sed -n 's/^ Depends: //p' <<<"$info")"
# Found by dpkg-shlibdeps in the executable and its windows module, and the ones named by hand.
for library in libc6 libstdc\\+\\+6 libqt6core6 libqt6widgets6 libqt6webenginewidgets6 libcurl4 libsodium23 \
    libzip4 libssl3 libavahi-core7 libexiv2-27 ca-certificates xdg-utils; do
    expect "$depends" "(^|, )$library( |,|$)" "Depends"
done

contents="$(dpkg-deb -c "$deb" | awk '{ print $1 " " $6 }')"
expect "$contents" '^-rwxr-xr-x \./usr/bin/tessaron$' "contents"
expect "$contents" '^-rw-r--r-- \./usr/share/applications/com\.tessaron\.shell\.desktop$' "contents"
expect "$contents" '^-rw-r--r-- \./usr/share/icons/hicolor/256x256/apps/com\.tessaron\.shell\.png$' "contents"
expect "$contents" '^-rw-r--r-- \./usr/share/icons/hicolor/scalable/apps/com\.tessaron\.shell\.svg$' "contents"
expect "$contents" '^-rw-r--r-- \./usr/lib/x86_64-linux-gnu/tessaron/tessaron-windows\.so$' "contents"
expect "$contents" '^-rwxr-xr-x \./usr/lib/x86_64-linux-gnu/tessaron/install-update$' "contents"
expect "$contents" '^-rw-r--r-- \./usr/share/polkit-1/actions/com\.tessaron\.shell\.install-update\.policy$' "contents"
if grep -Eq 'tests|test-server|framework-check' <<<"$contents"; then
    fail "test programs in the package: $(grep -E 'tests|test-server|framework-check' <<<"$contents")"
fi

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/com.tessaron.shell.desktop" ||
    fail "desktop-file-validate"
file "$work/root/usr/bin/tessaron" | grep -q 'stripped$' || fail "the executable is not stripped"
# The pages' remote debugging is for the tests' own build of the windows module only.
for packaged in usr/bin/tessaron usr/lib/x86_64-linux-gnu/tessaron/tessaron-windows.so; do
    if grep -aq -e TESSARON_REMOTE_DEBUGGING_PORT -e 'remote debugging of the pages' "$work/root/$packaged"; then
        fail "the packaged $packaged offers the pages' remote debugging"
    fi
done
# The policy names the helper that the package installs, and only asks an active session's admin.
policy="$work/root/usr/share/polkit-1/actions/com.tessaron.shell.install-update.policy"
xmllint --noout "$policy" || fail "the polkit policy is not well-formed XML"
expect "$(cat "$policy")" 'org\.freedesktop\.policykit\.exec\.path">/usr/lib/x86_64-linux-gnu/tessaron/install-update<' "policy"
expect "$(cat "$policy")" '<allow_active>auth_admin</allow_active>' "policy"
# The installed helper takes no test settings: outside root it refuses at once.
if strings "$work/root/usr/lib/x86_64-linux-gnu/tessaron/install-update" | grep -q TESSARON_TEST_; then
    fail "the installed helper reads test settings"
fi

if [[ $(id -u) != 0 ]]; then
    echo "not root: installation with apt-get skipped"
    exit 77
fi
# One installation at a time on this machine, and never over a tessaron that was installed before.
exec 9>/tmp/tessaron-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' tessaron 2>/dev/null | grep -q 'install ok installed'; then
    echo "a tessaron package is installed already: installation with apt-get skipped"
    exit 77
fi
apt_options=(-y -q -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive
# Without recommends: pkexec is only needed for a self-update, and the test must not fetch anything.
(cd "$(dirname "$deb")" && apt-get install "${apt_options[@]}" --no-install-recommends "./$(basename "$deb")") \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
status="$(dpkg-query -W -f='${Status} ${Version}' tessaron)"
removed=0
remove() {
    if ((removed == 0)); then
        apt-get remove "${apt_options[@]}" tessaron >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; return 1; }
        removed=1
    fi
}
trap 'remove || true; rm -rf "$work"' EXIT
expect "$status" '^install ok installed ' "dpkg status after install"
[[ -x /usr/bin/tessaron ]] || fail "/usr/bin/tessaron missing after install"
# The program knows itself installed from this package by its dpkg file list.
grep -qx /usr/bin/tessaron /var/lib/dpkg/info/tessaron.list || fail "/usr/bin/tessaron not in the dpkg file list"
if ldd /usr/bin/tessaron /usr/lib/x86_64-linux-gnu/tessaron/tessaron-windows.so | grep -q 'not found'; then
    fail "unresolved libraries: $(ldd /usr/bin/tessaron | grep 'not found')"
fi
desktop-file-validate /usr/share/applications/com.tessaron.shell.desktop || fail "installed .desktop file"

remove || fail "apt-get remove"
[[ ! -e /usr/bin/tessaron ]] || fail "/usr/bin/tessaron still there after remove"
[[ ! -e /usr/share/applications/com.tessaron.shell.desktop ]] || fail ".desktop file still there after remove"
if dpkg-query -W -f='${Status}' tessaron 2>/dev/null | grep -q 'install ok installed'; then
    fail "tessaron still installed: $(dpkg-query -W -f='${Status}' tessaron)"
fi
echo "package installed and removed again"
