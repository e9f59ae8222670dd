# The Windows download: `cmake --build --preset windows --target package`
# makes EtiquetasTermicas-<version>-win32.zip with the stripped program and
# its LEIA-ME.txt, in the build tree.
install(TARGETS KorvelEspecificoServicoImpressorasTermicas RUNTIME DESTINATION .)

# Notepad on older Windows reads a file without a byte order mark in the ANSI
# code page, so the text carries one (in the source), and CR LF line ends.
configure_file(${PROJECT_SOURCE_DIR}/resources/LEIA-ME.txt ${CMAKE_BINARY_DIR}/package/LEIA-ME.txt
  @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/package/LEIA-ME.txt DESTINATION .)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(etiquetas_package_system win32)
else()
  set(etiquetas_package_system win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME EtiquetasTermicas)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME EtiquetasTermicas-${PROJECT_VERSION}-${etiquetas_package_system})
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
