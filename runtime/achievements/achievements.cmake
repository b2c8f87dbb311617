# The achievements layer's outside libraries: rcheevos 10.6 (a static archive with no
# pkg-config file) for the service's requests and replies, qrcodegen for the phone
# login's code.
find_library(QUILL_RCHEEVOS NAMES rcheevoslib.a REQUIRED)
find_library(QUILL_QRCODEGEN NAMES qrcodegen REQUIRED)
if(TARGET quill_achievements)
  get_target_property(kind quill_achievements TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(quill_achievements INTERFACE ${QUILL_RCHEEVOS} ${QUILL_QRCODEGEN})
  else()
    target_link_libraries(quill_achievements PUBLIC ${QUILL_RCHEEVOS} ${QUILL_QRCODEGEN})
  endif()
endif()
