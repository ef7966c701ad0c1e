# Sourced by the scripts that must have their Debian packages before a target
# runs (view-deps.sh, python-deps.sh), once they have found what is missing:
#   apt_install "The viewer's tests need" PACKAGE...
# As root it installs the packages from Debian's archive; anyone else is told
# the command to run as root, and the calling script stops with status 1.
apt_install() {
    local who=$1
    shift
    if [ "$(id -u)" -ne 0 ]; then
        echo "$who these Debian packages: $*" >&2
        echo "Install them as root with:" >&2
        echo "  apt-get update && apt-get install $*" >&2
        exit 1
    fi

    echo "Installing $* from Debian's packages" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q "$@"
}
