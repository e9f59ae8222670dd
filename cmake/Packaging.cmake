# The Linux package: etiquetas-headless_<version>_<arch>.deb with the runner,
# its man page, the README and a systemd user unit. Built with CPack from the
# linux preset's tree (scripts/package.sh).
include(GNUInstallDirs)

install(TARGETS etiquetas-headless RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT headless)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/etiquetas-headless.service
        DESTINATION lib/systemd/user COMPONENT headless)

# The man page, dated and versioned, compressed as Debian wants it.
configure_file(${PROJECT_SOURCE_DIR}/packaging/etiquetas-headless.1 ${CMAKE_BINARY_DIR}/packaging/etiquetas-headless.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/etiquetas-headless.1.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/etiquetas-headless.1 > ${CMAKE_BINARY_DIR}/packaging/etiquetas-headless.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/etiquetas-headless.1
  VERBATIM)
add_custom_target(headless_man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/etiquetas-headless.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/etiquetas-headless.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT headless)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/etiquetas-headless COMPONENT headless)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME etiquetas-headless)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Etiquetas Térmicas")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Monitor de impressão de etiquetas térmicas, sem janela")
set(CPACK_PACKAGE_DESCRIPTION
  "Envia cada trabalho deixado numa pasta (X.bat e X.txt) à impressora indicada,\n insere a logomarca e exclui os arquivos depois do envio. Roda como serviço de\n usuário do systemd.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL headless)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Etiquetas Térmicas <etiquetas@localhost>")
# Dependencies from the binary itself (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcups is opened at run time, only for a map with cups: queues, so
# dpkg-shlibdeps does not see it. Recommended rather than required: apt
# installs it by default, while a machine that prints only to devices and
# network printers may leave it (and its avahi, GnuTLS and Kerberos) out;
# without it a cups: queue fails with a line that names the package.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcups2")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
