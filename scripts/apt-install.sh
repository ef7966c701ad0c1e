# Sourced by the scripts that must have their Debian packages before a target
# runs (view-deps.sh, python-deps.sh, windows-deps.sh), once they have found
# what is missing:
#   apt_install "The viewer's tests need" PACKAGE...
# As root it installs the packages from Debian's archive, without the
# packages they only recommend.  Anyone else is told the command to run as
# root; then, or when the packages cannot be installed, the calling script
# stops with status 77 after one line "skipped: <reason>", which `make test`
# reports as a suite that could not run here.
apt_command() {
    apt-get -o DPkg::Lock::Timeout=600 "$@"
}

apt_install() {
    local who=$1
    shift
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: not root: $who Debian's packages $*" >&2
        echo "  (install them as root with: apt-get update && apt-get install --no-install-recommends $*)" >&2
        exit 77
    fi

    echo "Installing $* from Debian's packages" >&2
    export DEBIAN_FRONTEND=noninteractive
    if ! { apt_command update -q && apt_command install -y -q --no-install-recommends "$@"; }; then
        echo "skipped: $who Debian's packages $*, which could not be installed" >&2
        exit 77
    fi
}
