# Shared by the entry points: installs what the build needs and sets up the build tool.
# Sourced, not run.
#
# VELMOR_SKIP_DEPS=1 skips the dependency check altogether (a machine set up already); without it
# the check runs only when scripts/lib/install-deps.sh changed since it last passed here, or when
# the machine lacks a package it names (a cheap dpkg query).
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
if [ "${VELMOR_SKIP_DEPS:-}" != "1" ]; then
  bash scripts/lib/install-deps.sh
fi
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# PowerShell 7 (a .NET global tool, see install-deps.sh) runs the updater on Linux.
export PATH="$PATH:$HOME/.dotnet/tools"
