# Install extras and CPack: filled in by the release work.
