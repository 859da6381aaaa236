"""Native core of the SDK: one extension module per file."""

# `zentory_sdk` is a namespace shared with the SDK's other distributions, and
# each package here also takes in the folders of the same name on the other
# import path entries: the SDK's loaders and parsers under `zentory_sdk.fast`,
# or, ahead of the installed package, a developer build tree (tools/dev.sh)
# that holds only some of the modules.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
