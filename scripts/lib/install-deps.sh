#!/usr/bin/env bash
# Installs the Debian (bookworm) packages that building, running and testing Velmor need.
# Safe to run again: apt-get skips what is already there. Extra package names may be given.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git openssl
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-qpa-plugins libgl-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window
  qcoro-qt6-dev nlohmann-json3-dev qtkeychain-qt6-dev
  fonts-material-design-icons-iconfont fonts-dejavu-core
  xvfb xauth x11-apps imagemagick xdotool
  at-spi2-core python3-pyatspi dbus-daemon
  gnome-keyring libsecret-1-0
  libcpp-httplib-dev libboost-dev liboath-dev libssl-dev zlib1g-dev libbrotli-dev oathtool
  python3 zip unzip binutils-mingw-w64-x86-64
  clang libclang-rt-dev
)

# The Windows build and its tests (scripts/windows/build.sh, scripts/windows/test.sh): the
# mingw-w64 cross compiler with posix threads (the SDK's Qt is built with it), wine to run the
# Windows programs, NSIS for the installer, and the native Qt host tools the cross build takes
# its moc/rcc/qmlcachegen/qmlimportscanner/qsb from (same Qt version as the SDK's: 6.4.2).
packages+=(
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 nsis xz-utils
  qt6-base-dev-tools qt6-declarative-dev-tools qt6-shader-baker qt6-shadertools-dev
)

# Windows program and release tools: the icon made from its vector source (rsvg-convert,
# ImageMagick's convert, icoutils' icotool and wrestool to read resources back), Authenticode
# signing (osslsigncode), reproducibility checks (diffoscope, reprotest) and the delta updates'
# patches (zstd and libzstd).
packages+=(
  librsvg2-bin icoutils osslsigncode diffoscope reprotest zstd libzstd-dev
)
# The test command's second Windows build, which must give the same bytes as the first: a
# compiler cache so that it costs little (ccache), and its clock set ahead (faketime).
packages+=(ccache faketime)

# Callers may name more packages of their own (scripts/load-test.sh: its load and a font).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's zstd source, for the Windows build's patch decompressor (cached; see the script).
bash "$(dirname "$0")/zstd-source.sh" >/dev/null

# PowerShell 7 runs the self-updater on Linux and the tests of the updater script. It comes as a .NET global tool (into
# ~/.dotnet/tools, no root needed), so it is installed only where the dotnet SDK is; without it
# those tests are skipped (scripts/test.sh says so loudly). The newest 7.6 (the line that runs on
# .NET 10): the newest release of all, 7.7.0, has no Linux package to install.
if ! command -v pwsh >/dev/null 2>&1 && [ ! -x "$HOME/.dotnet/tools/pwsh" ] \
    && command -v dotnet >/dev/null 2>&1; then
  dotnet tool install --global PowerShell --version '7.6.*' \
    || echo "warning: could not install PowerShell 7 (pwsh); the updater script tests will not run" >&2
fi
