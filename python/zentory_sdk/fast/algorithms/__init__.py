# Also the folders of this name on other import path entries (see zentory_sdk/fast).
__path__ = __import__("pkgutil").extend_path(__path__, __name__)
