# Hardening of every program built in the ordinary (non-sanitizer) configuration: the
# flags Debian builds its own packages with (dpkg-buildflags with hardening=+all).
#
#   fortify          -D_FORTIFY_SOURCE=2 (needs optimisation: not in Debug builds)
#   format           -Wformat -Werror=format-security
#   stackprotector   -fstack-protector-strong
#   stackclash       -fstack-clash-protection
#   branch           -fcf-protection (x86 only)
#   pie              position-independent executables (-fPIE / -pie)
#   relro, bindnow   -Wl,-z,relro -Wl,-z,now: the relocation tables read-only once every
#                    symbol is bound at start
#
# Each flag is added only where the compiler (and for the -z options, the linker) accepts
# it, so a toolchain for another target (mingw-w64 for Windows, an ARM compiler without
# -fcf-protection) builds with the flags it has. On Windows the fortified calls and the
# stack protector would need libssp linked in; the linker's own defaults (ASLR, DEP)
# apply there instead.
#
# The sanitizer build keeps its own flags: AddressSanitizer replaces the C library's
# checked calls with its own and reports what fortify would abort on.

if(VANTOR2_SANITIZE OR WIN32)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

# Every object position-independent, every program a PIE.
check_pie_supported(OUTPUT_VARIABLE vantor2_pie_message LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-Wformat -Werror=format-security)
# A compiler that defines its own level of fortify first gets exactly this one.
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "VANTOR2_CXX_HAS${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()

foreach(flag relro now)
  string(MAKE_C_IDENTIFIER "VANTOR2_LD_HAS_Z_${flag}" have)
  check_linker_flag(CXX "LINKER:-z,${flag}" ${have})
  if(${have})
    add_link_options("LINKER:-z,${flag}")
  endif()
endforeach()
