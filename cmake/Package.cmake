# The Windows download: `cmake --build --preset windows --target package`
# makes EtiquetasTermicas-<version>-win32.zip with the stripped program and
# its LEIA-ME.txt, and beside it EtiquetasTermicas-<version>-win32.msi with the
# same two files (cmake/Msi.cmake), in the build tree.
install(TARGETS KorvelEspecificoServicoImpressorasTermicas RUNTIME DESTINATION .)

# Notepad on older Windows reads a file without a byte order mark in the ANSI
# code page, so the text carries one (in the source), and CR LF line ends.
configure_file(${PROJECT_SOURCE_DIR}/resources/LEIA-ME.txt ${CMAKE_BINARY_DIR}/package/LEIA-ME.txt
  @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/package/LEIA-ME.txt DESTINATION .)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(etiquetas_package_system win32)
  set(CPACK_ETIQUETAS_MSI_ARCH x86)
else()
  set(etiquetas_package_system win64)
  set(CPACK_ETIQUETAS_MSI_ARCH x64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME EtiquetasTermicas)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME EtiquetasTermicas-${PROJECT_VERSION}-${etiquetas_package_system})
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

# The MSI for managed desks, made by wixl (Debian's wixl, from msitools) from
# the files CPack has just staged, stripped, for the ZIP.
find_program(ETIQUETAS_WIXL wixl)
set(CPACK_ETIQUETAS_WIXL "${ETIQUETAS_WIXL}")
set(CPACK_ETIQUETAS_WXS "${PROJECT_SOURCE_DIR}/packaging/EtiquetasTermicas.wxs")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/Msi.cmake")
# The MSI's name, for its test.
set(ETIQUETAS_MSI_FILE "${CMAKE_BINARY_DIR}/${CPACK_PACKAGE_FILE_NAME}.msi")
include(CPack)
