# The Debian packages the project builds and tests with, in one list, and the step that
# installs those missing. Sourced by scripts/test.sh and .ci/run; add a new dependency
# here only.
packages=(build-essential cmake ccache libgtest-dev libgmock-dev libbenchmark-dev libusb-1.0-0-dev pkg-config umockdev libumockdev-dev qt6-base-dev qt6-qpa-plugins xvfb xauth x11-apps fonts-dejavu-core libxcb-cursor0 libxkbcommon-x11-0)

# Installs the packages of the list that are not installed yet (with sudo when not root).
install_missing_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]} > 0)) || return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}
