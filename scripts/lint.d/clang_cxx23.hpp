// Read by clang-tidy before each file: clang 16 implements what libstdc++
// 12's <expected> needs but reports the concepts of C++20's drafts, for which
// that header hides std::expected.
#undef __cpp_concepts
#define __cpp_concepts 202002L
