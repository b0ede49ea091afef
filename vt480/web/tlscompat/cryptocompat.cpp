// SPDX-License-Identifier: MIT
// Stands in for "libcrypto.so" (see CMakeLists.txt): nothing of its own, only the real
// library as its dependency, through which the web server library's look-ups resolve.
