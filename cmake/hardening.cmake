# The hardening the distributions build their packages with. Control-flow
# protection is asked of the processor it is for (-fcf-protection is x86's,
# branch protection ARM's), and left out where the compiler lacks it; a
# _FORTIFY_SOURCE the build flags set already (dpkg-buildflags, rpm's
# optflags) is not defined again. Position-independent executables are
# asked for on every compile and link line, where the compiler's default
# would leave the build logs silent.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckCXXCompilerFlag)
target_compile_options(mevo_options INTERFACE -fstack-protector-strong)
set(hardening_flags -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
    list(APPEND hardening_flags -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    list(APPEND hardening_flags -mbranch-protection=standard)
endif()
foreach(flag ${hardening_flags})
    string(MAKE_C_IDENTIFIER "MEVO_HAS${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported})
        target_compile_options(mevo_options INTERFACE ${flag})
    endif()
endforeach()
if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    target_compile_definitions(mevo_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=3>)
endif()
target_link_options(mevo_options INTERFACE -Wl,-z,relro,-z,now)
