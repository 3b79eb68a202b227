# The window target (vantor2): filled in by the window's work.
