# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once it staged the download's files,
# stripped, and before it zips them: the same files become the MSI for managed
# desks, <package file name>.msi beside the ZIP.
if(NOT CPACK_ETIQUETAS_WIXL)
  message(FATAL_ERROR "wixl is missing, which builds the MSI: scripts/setup.sh installs it (Debian's wixl package)")
endif()
# The ZIP's top folder inside the staging folder, when there is one.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(EXISTS "${staged}/${CPACK_PACKAGE_FILE_NAME}")
  set(staged "${staged}/${CPACK_PACKAGE_FILE_NAME}")
endif()
set(msi "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi")
file(REMOVE "${msi}")
# wixl takes the files' names relative to the folder it runs in.
execute_process(
  COMMAND "${CPACK_ETIQUETAS_WIXL}" -a ${CPACK_ETIQUETAS_MSI_ARCH} -D Version=${CPACK_PACKAGE_VERSION}
          -D ProgramFile=KorvelEspecificoServicoImpressorasTermicas.exe -D ReadmeFile=LEIA-ME.txt
          -o "${msi}" "${CPACK_ETIQUETAS_WXS}"
  WORKING_DIRECTORY "${staged}"
  RESULT_VARIABLE failed)
if(failed OR NOT EXISTS "${msi}")
  message(FATAL_ERROR "wixl could not make ${msi} from ${staged}")
endif()
message(STATUS "MSI: ${msi}")
