# Run by CPack on the staged files before packaging, as Debian's policy and
# its packaging helpers ask: manual pages and the changelog compressed with
# gzip -9 and no time stamp, and binaries without the .comment and .note
# sections, which only say which compiler built them.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE compressed "${staged}/*/share/man/man*/*.[1-9]" "${staged}/*/share/doc/*/changelog")
foreach(file IN LISTS compressed)
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "cannot compress ${file}")
    endif()
endforeach()
file(GLOB binaries "${staged}/*/bin/*")
foreach(binary IN LISTS binaries)
    execute_process(COMMAND "${CPACK_OBJCOPY}" --remove-section=.comment --remove-section=.note "${binary}"
                    RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "cannot remove the needless sections of ${binary}")
    endif()
endforeach()
