// Keeps the library non-empty while its components are added.
