// The program that makes the precompiled GoogleTest headers the test
// programs share (tests/CMakeLists.txt, QUILL_TEST_PCH). It tests nothing:
// the support library's main finds no cases and ends.
