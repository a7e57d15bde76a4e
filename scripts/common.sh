# Shared by scripts/run, scripts/test and scripts/bench: Debian packages and the build.
# shellcheck shell=bash

MORVIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

MORVIX_PACKAGES=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools qtkeychain-qt6-dev
    libvncserver-dev libssh2-1-dev
    openssh-client openssh-server
    gnome-keyring dbus dbus-x11 libsecret-tools
    xvfb xauth x11-utils xclip xdotool libx11-dev
    # The demo server of scripts/run --demo, which the suite tests too.
    tigervnc-standalone-server tigervnc-tools xterm iproute2
    # An RFB server that takes one client at a time, behind the tunnel.
    x11vnc
    # Login shells the key install is run under.
    zsh fish tcsh
    fonts-dejavu-core
    python3
)

morvix_as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the packages that are missing; apt-get update runs once, only when needed.
morvix_ensure_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing Debian packages: ${missing[*]}"
    morvix_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
    morvix_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The SSH tests and benchmarks log in to a real sshd as this account; as root, creates it
# (or resets its password) and the folder sshd needs.
morvix_setup_test_account() {
    export MORVIX_TEST_SSH_USER=${MORVIX_TEST_SSH_USER:-morvixtest}
    export MORVIX_TEST_SSH_PASSWORD=${MORVIX_TEST_SSH_PASSWORD:-morvix-test-pw}
    [ "$(id -u)" -eq 0 ] || return 0
    if ! id "$MORVIX_TEST_SSH_USER" >/dev/null 2>&1; then
        useradd --create-home --shell /bin/bash "$MORVIX_TEST_SSH_USER"
    fi
    echo "$MORVIX_TEST_SSH_USER:$MORVIX_TEST_SSH_PASSWORD" | chpasswd
    # The same account under each common login shell, for the key install: the name
    # gets "-<shell>" (cut to the 32 characters a user name may have).
    local shell shell_path name
    for shell in dash bash zsh fish tcsh; do
        shell_path=$(command -v "$shell") || continue
        name="${MORVIX_TEST_SSH_USER:0:27}-$shell"
        id "$name" >/dev/null 2>&1 || useradd --create-home --shell "$shell_path" "$name"
        [ "$(getent passwd "$name" | cut -d: -f7)" = "$shell_path" ] || usermod --shell "$shell_path" "$name"
        echo "$name:$MORVIX_TEST_SSH_PASSWORD" | chpasswd
    done
    # sshd refuses to start without its privilege separation folder.
    mkdir -p /run/sshd && chmod 755 /run/sshd
}

# morvix_build DIR [extra cmake arguments...]
morvix_build() {
    local dir=$1; shift
    cmake -S "$MORVIX_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$(nproc)"
}
