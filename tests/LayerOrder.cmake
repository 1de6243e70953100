# The floor plan of src/ (docs/development.md): no include up the stack, and the MQTT layer
# reached from conn/ only. Every build flavour runs it, the fuzz one too.
add_test(NAME layers.include_order
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tools/check_layers.py ${PROJECT_SOURCE_DIR})
set_tests_properties(layers.include_order PROPERTIES LABELS "layers" TIMEOUT 60)
