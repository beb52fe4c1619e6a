// Keeps a simulator library non-empty while it is being written.
