"""A minimal script module: the library imports it at start and calls its functions."""


def destorySingletone():
    # Called once at shut-down: end every thread the module started here.
    return 0
