// The source of the two targets that compile the precompiled prefixes; the
// prefix itself is all they build.
