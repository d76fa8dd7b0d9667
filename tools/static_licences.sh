#!/usr/bin/env bash
# The licences of what a static mevo carries of the toolchain: the objects
# of the C library and of GCC's runtime that the link pulls in, and the SPDX
# expression of the whole binary.
#
#   static_licences.sh members BUILD
#       the toolchain's objects linked into BUILD's mevo (a MEVO_STATIC
#       build), one a line: crt1.o, or libc.a(printf.o) for an archive's
#       member.
#   static_licences.sh expression BUILD ARCH
#       the SPDX expression of BUILD's mevo: mevo's MIT and the licence that
#       packaging/linked-members records for each object linked in. Fails,
#       naming them, when an object is linked in that has no licence
#       recorded for ARCH (x86_64, or arm64, which rpm calls aarch64): a new toolchain that pulls in
#       other code stops the release until that code's licence is known.
#   static_licences.sh derive BUILD ARCH GLIBC_SOURCE
#       the lines of packaging/linked-members for ARCH, from the licence
#       notices at the head of the sources of each object, in the source
#       tree of the C library (`apt-get source glibc`, unpacked with its
#       patches): what a reviewer reruns to check the recorded list.
set -euo pipefail
shopt -s inherit_errexit
project=$(realpath "$(dirname "$0")/..")

# The linker's map of BUILD's mevo, linked again by the command CMake wrote,
# into a scratch file so that the build's own binary is left as it was.
link_map() {
    local build=$1 scratch=$2 command
    command=$(<"$build/CMakeFiles/mevo.dir/link.txt")
    [[ $command == *" -o mevo "* && $command == *-static-pie* ]] || {
        echo "static_licences.sh: $build does not link mevo statically (MEVO_STATIC)" >&2
        exit 1
    }
    (cd "$build" && eval "${command/ -o mevo / -o $scratch/mevo -Wl,-Map=$scratch/mevo.map }")
    cat "$scratch/mevo.map"
}

# The archive members, from the map's first section, and the object files it
# loaded, named by their file name; mevo's own code, at relative paths, left
# out.
members() {
    local scratch map
    scratch=$(mktemp -d)
    map=$(link_map "$1" "$scratch") || { rm -rf "$scratch"; return 1; }
    rm -rf "$scratch"
    awk '
        /^Archive member included/ { archives = 1; next }
        /^(Discarded input sections|Memory Configuration)/ { archives = 0 }
        archives && match($0, /^\/[^ (]*\.a\([^)]*\)/) {
            member = substr($0, 1, RLENGTH); sub(/.*\//, "", member); print member }
        /^LOAD \/.*\.o$/ { object = $2; sub(/.*\//, "", object); print object }' <<<"$map" | sort -u
}

expression() {
    local build=$1 arch=$2 linked unrecorded
    linked=$(members "$build")
    unrecorded=$(awk -v arch="$arch" 'NR == FNR { if ($1 == arch) known[$2] = 1; next } !($0 in known)' \
        "$project/packaging/linked-members" - <<<"$linked")
    [[ -z $unrecorded ]] || {
        echo "static_licences.sh: $arch links in objects whose licence packaging/linked-members does not record:" >&2
        echo "$unrecorded" >&2
        exit 1
    }
    # Each object's licence, split at AND into its parts, each part once,
    # after mevo's own.
    awk -v arch="$arch" 'NR == FNR { linked[$1] = 1; next }
        $1 == arch && ($2 in linked) {
            $1 = $2 = ""; sub(/^ +/, ""); n = split($0, parts, / AND /)
            for (i = 1; i <= n; i++) print parts[i] }' - "$project/packaging/linked-members" <<<"$linked" |
        sort -u | awk 'BEGIN { printf "MIT" } { printf " AND %s", $0 } END { print "" }'
}

# Where the C library's build looks for a file before its directory's own,
# first to last: the sysdeps directories of Linux on ARCH.
sysdeps_order() {
    local linux=sysdeps/unix/sysv/linux
    case $1 in
        x86_64) echo "$linux/x86_64/64 $linux/x86_64 $linux/x86 sysdeps/x86/nptl $linux/wordsize-64
                      sysdeps/x86_64/nptl $linux sysdeps/nptl sysdeps/pthread sysdeps/gnu sysdeps/unix/inet
                      sysdeps/unix/sysv sysdeps/unix/x86_64 sysdeps/unix sysdeps/posix sysdeps/x86_64/64
                      sysdeps/x86_64/fpu/multiarch sysdeps/x86_64/fpu sysdeps/x86/fpu sysdeps/x86_64/multiarch
                      sysdeps/x86_64 sysdeps/x86 sysdeps/ieee754/float128 sysdeps/ieee754/ldbl-96
                      sysdeps/ieee754/dbl-64 sysdeps/ieee754/flt-32 sysdeps/wordsize-64 sysdeps/ieee754
                      sysdeps/generic" ;;
        arm64) echo "$linux/aarch64 sysdeps/aarch64/nptl $linux/wordsize-64 $linux sysdeps/nptl sysdeps/pthread
                     sysdeps/gnu sysdeps/unix/inet sysdeps/unix/sysv sysdeps/unix sysdeps/posix
                     sysdeps/aarch64/fpu sysdeps/aarch64/multiarch sysdeps/aarch64 sysdeps/wordsize-64
                     sysdeps/ieee754/ldbl-128 sysdeps/ieee754/dbl-64 sysdeps/ieee754/flt-32 sysdeps/ieee754
                     sysdeps/generic" ;;
    esac
}

# The licences of one source file, from the notices at its head: the LGPL,
# with the exceptions some files add, and 4.4 BSD's licence, its advertising
# clause taken out. A file without a notice of its own is under the licence
# that covers most of the library, as Debian's copyright file says; any
# other notice is UNKNOWN, for a person to read.
notice_licence() {
    local head
    head=$(head -n 60 "$1" | tr -s ' \t\n' ' ')
    if [[ $head == *"GNU Lesser General Public License"*"version 2.1 of the License, or (at your option) any later"* ]]; then
        if [[ $head == *"unlimited permission to link the compiled version of this file"* ]]; then
            echo "LGPL-2.1-or-later WITH GCC-exception-2.0"
        elif [[ $head == *"files compiled with a GNU compiler to produce an executable"* ]]; then
            echo "LGPL-2.1-or-later WITH GNU-compiler-exception"
        else
            echo "LGPL-2.1-or-later"
        fi
    elif [[ $head == *"ublic domain"* ]]; then
        echo "UNKNOWN($1)"
    fi
    if [[ $head == *"Regents of the University of California"* ]]; then
        echo "BSD-3-Clause"
    elif [[ $head != *"General Public License"* ]]; then
        echo "LGPL-2.1-or-later"
    fi
    if [[ $head == *"GNU General Public License"* || $head == *"Permission to use"* || $head == *"freely granted"* ]]; then
        echo "UNKNOWN($1)"
    fi
}

# The source files that one object of the C library is built from: the first
# of its name in the sysdeps directories, else in the library's own
# directories, with the .c and .S files they include.
sources_of() {
    local name=$1 arch=$2 dir file
    local -A seen=()
    local -a files
    for dir in $(sysdeps_order "$arch"); do
        for file in "$dir/$name".{c,S}; do
            [[ -f $file ]] && { included "$file"; return; }
        done
    done
    mapfile -t files < <(grep -E "^[^/]+/$name\.(c|S)$" "$scratch/files")
    for file in "${files[@]}"; do included "$file"; done
}
# A file and the .c and .S files it includes, each once: some include
# themselves, to expand again under other macros.
included() {
    local file=$1 include
    local -a includes
    [[ -z ${seen[$file]:-} ]] || return 0
    seen[$file]=1
    echo "$file"
    mapfile -t includes < <(sed -n 's/^#[ \t]*include[ \t]*["<]\([^">]*\.[cS]\)[">].*/\1/p' "$file")
    for include in "${includes[@]}"; do
        if [[ -f $(dirname "$file")/$include ]]; then included "$(dirname "$file")/$include"
        elif [[ -f $include ]]; then included "$include"
        fi
    done
}

derive() {
    local build=$1 arch=$2 source=$3 object name files
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    members "$build" >"$scratch/members"
    cd "$source"
    find . -path ./sysdeps -prune -o -type f \( -name '*.c' -o -name '*.S' \) -print | sed 's|^\./||' >"$scratch/files"
    while read -r object; do
        name=${object#*(}
        name=${name%)}
        name=${name%.o}
        case $object in
            # GCC's runtime, and what GCC's crtstuff.c makes of it; its
            # soft-float files are the C library's soft-fp ones.
            libgcc.a\(*|libgcc_eh.a\(*|crtbegin*.o|crtend*.o)
                if [[ -f soft-fp/$name.c ]]; then files=soft-fp/$name.c
                else echo "$arch $object GPL-3.0-or-later WITH GCC-exception-3.1"; continue
                fi ;;
            # The start file of a static PIE, as csu/Makefile links it.
            rcrt1.o) files=$(for part in start abi-note init static-reloc; do sources_of "$part" "$arch"; done) ;;
            # The parser of plural forms, which Bison generates from plural.y
            # with its skeleton.
            "libc.a(plural.o)")
                echo "$arch $object $(notice_licence intl/plural.y) AND GPL-3.0-or-later WITH Bison-exception-2.2"
                continue ;;
            *)  files=$(sources_of "$name" "$arch")
                # A system call's wrapper, generated from syscalls.list.
                if [[ -z $files ]] && find sysdeps -name syscalls.list -exec grep -qE "^${name}[[:space:]]" {} + ; then
                    files=sysdeps/unix/syscall-template.S
                fi ;;
        esac
        [[ -n $files ]] || { echo "static_licences.sh: no source found for $object" >&2; exit 1; }
        echo "$arch $object $(for file in $files; do notice_licence "$file"; done | sort -u |
            awk '{ printf "%s%s", (NR > 1 ? " AND " : ""), $0 } END { print "" }')"
    done <"$scratch/members" | tee "$scratch/derived"
    ! grep -q UNKNOWN "$scratch/derived" || { echo "static_licences.sh: notices to read: UNKNOWN above" >&2; exit 1; }
}

[[ ${3:-} != aarch64 ]] || set -- "$1" "$2" arm64 "${@:4}"
[[ ${1:-} == members || ${3:-} == x86_64 || ${3:-} == arm64 ]] ||
    { echo "static_licences.sh: no such target: ${3:-} (x86_64 or arm64)" >&2; exit 2; }
case ${1:-} in
    members) members "$(realpath "$2")" ;;
    expression) expression "$(realpath "$2")" "$3" ;;
    derive) derive "$(realpath "$2")" "$3" "$(realpath "$4")" ;;
    *) echo "usage: static_licences.sh members BUILD | expression BUILD ARCH | derive BUILD ARCH GLIBC_SOURCE" >&2; exit 2 ;;
esac
