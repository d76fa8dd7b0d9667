#!/usr/bin/env bash
# Builds the source tarball of the last commit and, from it and
# packaging/mevo.spec, the binary, debuginfo and source RPMs into a directory
# (default: dist), as rpmbuild -ba does on an RPM distribution. Further
# arguments go to rpmbuild: `bash tools/rpm.sh dist/el --with static` builds
# the vendor package for EL 8 and 9. On Debian rpm's database knows none of
# the build dependencies, which come from apt-get, so their check is left
# out there.
set -euo pipefail
out=$(realpath -m "${1:-dist}")
shift || true
cd "$(dirname "$0")/.."
mkdir -p "$out"
version=$(sed -n 's/^project(mevo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The source RPM records mevo.spec with its paths expanded, and the debuginfo
# the build directory, so the build directory is the same for every build:
# one at a time.
topdir=/var/tmp/mevo-rpmbuild
exec 9>"$topdir.lock"
flock 9
rm -rf "$topdir"
trap 'rm -rf "$topdir"' EXIT
mkdir -p "$topdir/SOURCES"
bash tools/source-tarball.sh "$topdir/SOURCES" >/dev/null

# Reproducible: the build time and every file's time are the date of the
# newest changelog entry, whatever the clock says, and the build host is not
# recorded.
reproducible=(--define "source_date_epoch_from_changelog 1" --define "use_source_date_epoch_as_buildtime 1"
              --define "clamp_mtime_to_source_date_epoch 1" --define "_buildhost reproducible")
debian=()
if [[ -s /var/lib/dpkg/status ]]; then
    # Also, rpm's script that compresses the manual pages is written for a
    # /bin/sh that is bash, where Debian's is dash; and Debian's rpm lacks
    # the settings of Fedora's redhat-rpm-config that add the debuginfo and
    # debugsource packages to every RPM build and keep the documentation under
    # the package's name alone, and the macros of cmake-rpm-macros and
    # bash-completion, so they are given here as there. The C library's
    # version, with Debian's revision, is dpkg's to tell.
    cmake_builddir='%{_vendor}-%{_target_os}-build'
    debian=(--nodeps --define "__brp_compress bash %{_rpmconfigdir}/brp-compress %{?_prefix}"
            --define "_enable_debug_packages 1" --define "_debugsource_packages 1"
            --define 'install %{?_enable_debug_packages:%{?buildsubdir:%{debug_package}}}%%install'
            --define "_docdir_fmt %{name}"
            --define "__cmake_builddir $cmake_builddir"
            --define "cmake %{set_build_flags}; cmake -S . -B $cmake_builddir -DCMAKE_INSTALL_PREFIX:PATH=%{_prefix} -DCMAKE_CXX_FLAGS_RELEASE:STRING=-DNDEBUG -DCMAKE_VERBOSE_MAKEFILE:BOOL=ON -DCMAKE_INSTALL_DO_STRIP:BOOL=OFF"
            --define "cmake_build cmake --build $cmake_builddir %{?_smp_mflags} --verbose"
            --define "cmake_install DESTDIR=%{buildroot} cmake --install $cmake_builddir"
            --define "ctest ctest --test-dir $cmake_builddir --output-on-failure --force-new-ctest-process %{?_smp_mflags}"
            --define "bash_completions_dir %{_datadir}/bash-completion/completions"
            --define "glibc_version $(dpkg-query -W -f '${Version}' libc6-dev)")
fi
rpmbuild -ba "${reproducible[@]}" "${debian[@]}" --define "_topdir $topdir" --define "_smp_ncpus_max 6" "$@" \
    packaging/mevo.spec
cp "$topdir"/RPMS/*/mevo-*"$version"-*.rpm "$topdir"/SRPMS/mevo-"$version"-*.src.rpm "$out"
ls "$out"/mevo-*"$version"-*.rpm
