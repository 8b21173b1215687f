# The local server listens on the fixed port 8973: tests that start it must not overlap with each
# other or with any other test that serves on that port.
list(APPEND area_test_properties RESOURCE_LOCK port8973)
# The stand-in llama-server the tests start.
target_compile_definitions(${area}_tests PRIVATE FAKE_LLAMA_SERVER="$<TARGET_FILE:fake_llama_server>")
add_dependencies(${area}_tests fake_llama_server)
