// Carries the precompiled headers that the tests reuse.
