#!/usr/bin/env bash
# Makes sure `make view-test` and `make view-bench` can run: libmicrohttpd for
# the server, Python's pytest, numpy and psutil for the tests, a headless
# browser driven by Selenium (Debian's chromium, chromium-driver and
# python3-selenium), and Node for the page's own unit tests.  As root it installs what is missing from Debian's
# packages; anyone else is told what to install, and the script stops with
# status 77 (see apt-install.sh).
#   scripts/view-deps.sh [PYTHON]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/apt-install.sh"
python=${1:-/usr/bin/python3}

has() { "$python" -c "import $1" >/dev/null 2>&1; }

missing=()
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
pkg-config --exists 'libmicrohttpd >= 0.9.73' 2>/dev/null || missing+=(libmicrohttpd-dev)
has pytest || missing+=(python3-pytest)
has numpy || missing+=(python3-numpy)
has psutil || missing+=(python3-psutil)
has selenium || missing+=(python3-selenium)
command -v chromium >/dev/null 2>&1 || missing+=(chromium)
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v chromedriver >/dev/null 2>&1 || missing+=(chromium-driver)
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
    echo "skipped: the viewer's tests need: ${missing[*]} (Debian's names)" >&2
    exit 77
fi
apt_install "The viewer's tests need" "${missing[@]}"
