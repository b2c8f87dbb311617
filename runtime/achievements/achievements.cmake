# rcheevos: Debian ships a static archive without a pkg-config file.
find_library(QUILL_RCHEEVOS NAMES rcheevoslib.a REQUIRED)
target_link_libraries(quill_achievements PUBLIC ${QUILL_RCHEEVOS})
