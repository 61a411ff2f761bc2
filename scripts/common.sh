# Shared by the run and test commands: installs what the build needs and sets up the build tool.
# Sourced, not run.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# PowerShell 7 (a .NET global tool, see install-deps.sh) runs the updater on Linux.
export PATH="$PATH:$HOME/.dotnet/tools"
