# The protections every build of the project gets by default: a backend
# started as root that parses a binary protocol should not depend on the
# builder remembering them. Each one is added only where the flags given
# to the build (CMAKE_CXX_FLAGS and the build type's, the linker flags, a
# distributor's dpkg-buildflags among them) say nothing about it, so that
# whatever those flags choose, on or off, wins; and only where the compiler
# and linker accept it. -DMEMQ_HARDENING=OFF leaves the flags as given.
#
#   -fstack-protector-strong     canaries in every frame with an array or a
#                                local whose address is taken
#   -D_FORTIFY_SOURCE=3, else 2  the C library's checked string and memory
#                                calls, at the highest level the compiler
#                                and C library support; only in optimised
#                                builds without the sanitizers (see below)
#   -fstack-clash-protection     no stack growth that jumps the guard page
#   -fcf-protection (x86),       marked indirect branch targets and return
#   -mbranch-protection=standard addresses
#   (aarch64)
#   PIE                          what the compiler builds by default here;
#                                -fPIE and -pie where it does not
#   -z relro -z now              the relocations read-only after start, all
#                                symbols bound before main
#   -z noexecstack               no executable stack
#
# The linker marks a program as built for x86 control-flow enforcement only
# when every object in it is, the C library's start files included. Debian
# 12's are not, so there the program's own code has the marked branch
# targets but the program carries no marking, and hardening-check's
# control-flow check cannot pass (scripts/package-check.sh skips it where
# the start files lack the marking).
#
# Sets MEMQ_HARDENING_COMPILE_OPTIONS and MEMQ_HARDENING_LINK_OPTIONS, which
# it also adds to every target of the project, and MEMQ_HARDENING_SUMMARY.

option(MEMQ_HARDENING
       "Compile and link with the usual hardening where the flags given do not decide it" ON)

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

set(MEMQ_HARDENING_COMPILE_OPTIONS "")
set(MEMQ_HARDENING_LINK_OPTIONS "")
set(MEMQ_HARDENING_SUMMARY "")

function(_memq_hardening)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(given "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  set(given_link "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${config}}")
  # The probes compile with the flags the targets get, the build type's
  # included, and their results are kept per set of flags, so that a
  # reconfigure with other flags probes again.
  set(CMAKE_TRY_COMPILE_CONFIGURATION "${CMAKE_BUILD_TYPE}")
  string(MD5 key "${CMAKE_CXX_COMPILER} ${given} ${given_link}")
  string(SUBSTRING "${key}" 0 12 key)

  set(compile "")
  set(link "")
  set(summary "")
  macro(note text)
    list(APPEND summary "${text}")
  endmacro()

  # Adds the first of the flags that the compiler takes, unless the flags
  # given match the pattern: then they decide it, on or off.
  macro(add_unless_given pattern what)
    if(given MATCHES "${pattern}")
      note("${what} as given")
    else()
      foreach(flag ${ARGN})
        string(MAKE_C_IDENTIFIER "MEMQ_HAS${flag}_${key}" taken)
        check_cxx_compiler_flag(${flag} ${taken})
        if(${taken})
          list(APPEND compile ${flag})
          break()
        endif()
      endforeach()
    endif()
  endmacro()

  add_unless_given("-f(no-)?stack-protector" "stack protector" -fstack-protector-strong)
  add_unless_given("-f(no-)?stack-clash-protection" "stack clash protection"
                   -fstack-clash-protection)
  add_unless_given("-f(no-)?cf-protection|-mbranch-protection" "control-flow protection"
                   -fcf-protection -mbranch-protection=standard)

  # Fortified calls go to the C library's checked entry points
  # (__memcpy_chk and the like), which the sanitizers' interceptors do not
  # all cover: under ASan a fault there may be missed, or reported by the
  # C library's abort instead of ASan's report. The sanitizer and fuzz
  # builds look for those faults themselves, so they go without. Without
  # optimisation glibc checks nothing and warns that it does not.
  if(MEMQ_SANITIZE OR MEMQ_FUZZ)
    note("no _FORTIFY_SOURCE under the sanitizers")
  elseif(given MATCHES "_FORTIFY_SOURCE")
    note("_FORTIFY_SOURCE as given")
  else()
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles([=[
#ifdef _FORTIFY_SOURCE
#error the compiler sets it itself
#endif
int main() { return 0; }
]=] MEMQ_FORTIFY_UNSET_${key})
    check_cxx_source_compiles([=[
#ifndef __OPTIMIZE__
#error unoptimised
#endif
int main() { return 0; }
]=] MEMQ_OPTIMISED_${key})
    if(NOT MEMQ_FORTIFY_UNSET_${key})
      note("_FORTIFY_SOURCE as the compiler sets it")
    elseif(NOT MEMQ_OPTIMISED_${key})
      note("no _FORTIFY_SOURCE without optimisation")
    else()
      # A level the compiler cannot give is lowered by the C library with a
      # warning, so each level is kept only where the library says it is in
      # force.
      foreach(level 3 2)
        set(CMAKE_REQUIRED_DEFINITIONS -D_FORTIFY_SOURCE=${level})
        check_cxx_source_compiles("
#include <cstring>
#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL != ${level}
#error not in force
#endif
int main() { return 0; }
" MEMQ_FORTIFY_${level}_${key})
        if(MEMQ_FORTIFY_${level}_${key})
          list(APPEND compile -D_FORTIFY_SOURCE=${level})
          break()
        endif()
      endforeach()
      unset(CMAKE_REQUIRED_DEFINITIONS)
      if(NOT compile MATCHES "_FORTIFY_SOURCE")
        note("no _FORTIFY_SOURCE: the C library has none")
      endif()
    endif()
    unset(CMAKE_REQUIRED_QUIET)
  endif()

  if(given MATCHES "-f(no-)?(PIE|pie|PIC|pic)( |$)" OR given_link MATCHES "-(no-)?pie( |$)")
    note("PIE as given")
  else()
    check_cxx_source_compiles([=[
#ifndef __PIE__
#error not position independent
#endif
int main() { return 0; }
]=] MEMQ_PIE_BY_DEFAULT_${key})
    if(MEMQ_PIE_BY_DEFAULT_${key})
      note("PIE by the compiler's default")
    else()
      check_linker_flag(CXX -pie MEMQ_HAS_PIE_${key})
      if(MEMQ_HAS_PIE_${key})
        list(APPEND compile -fPIE)
        list(APPEND link -pie)
      endif()
    endif()
  endif()

  foreach(pair "relro;norelro" "now;lazy" "noexecstack;execstack")
    list(GET pair 0 keyword)
    list(GET pair 1 opposite)
    if(given_link MATCHES "-z[, ]*(${keyword}|${opposite})( |,|$)")
      note("-z ${CMAKE_MATCH_1} as given")
    else()
      check_linker_flag(CXX "LINKER:-z,${keyword}" MEMQ_HAS_Z_${keyword}_${key})
      if(MEMQ_HAS_Z_${keyword}_${key})
        list(APPEND link "LINKER:-z,${keyword}")
      endif()
    endif()
  endforeach()

  set(MEMQ_HARDENING_COMPILE_OPTIONS "${compile}" PARENT_SCOPE)
  set(MEMQ_HARDENING_LINK_OPTIONS "${link}" PARENT_SCOPE)
  set(MEMQ_HARDENING_SUMMARY "${summary}" PARENT_SCOPE)
endfunction()

if(MEMQ_HARDENING)
  _memq_hardening()
  add_compile_options(${MEMQ_HARDENING_COMPILE_OPTIONS})
  add_link_options(${MEMQ_HARDENING_LINK_OPTIONS})
  string(REPLACE ";" " " shown "${MEMQ_HARDENING_COMPILE_OPTIONS};${MEMQ_HARDENING_LINK_OPTIONS}")
  string(REPLACE "LINKER:" "-Wl," shown "${shown}")
  string(STRIP "${shown}" shown)
  string(REPLACE ";" "; " notes "${MEMQ_HARDENING_SUMMARY}")
  if(notes)
    set(notes " (${notes})")
  endif()
  message(STATUS "Hardening: ${shown}${notes}")
else()
  message(STATUS "Hardening: off, the flags as given")
endif()
