# memq_syscall_names(OUT): writes to OUT one "{number, "name"}," line for
# every system call of the target's table, as the compiler's own headers
# give them, so that a build that names refused calls names them as the
# system it runs on numbers them. The compiler resolves the numbers, since
# some architectures define one call's number by another's.
function(memq_syscall_names out)
  set(probe ${PROJECT_BINARY_DIR}/syscall-names/probe.cc)
  file(WRITE ${probe} "#include <sys/syscall.h>\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dM -E ${probe}
                  OUTPUT_VARIABLE defines RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot read the system-call numbers from <sys/syscall.h>")
  endif()
  string(REGEX MATCHALL "#define __NR_[a-z0-9_]+ " found "${defines}")
  set(lines "")
  foreach(define ${found})
    string(REGEX REPLACE "#define __NR_([a-z0-9_]+) " "\\1" name "${define}")
    # Counts and bases of ranges, not calls.
    if(name MATCHES "^(syscalls|arch_specific_syscall)$")
      continue()
    endif()
    string(APPEND lines "{__NR_${name}, \"${name}\"},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "${lines}" @ONLY)
endfunction()
