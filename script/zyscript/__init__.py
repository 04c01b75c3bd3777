"""The reference script module's package: sessions behind the library's script contract."""
