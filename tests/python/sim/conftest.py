import os

# Check failures then carry "Exception raised from <function> at <file>:<line>", which the
# tests compare; read by PyTorch once, so it is set before torch is imported.
os.environ.setdefault("TORCH_SHOW_CPP_STACKTRACES", "1")
os.environ.setdefault("TORCH_DISABLE_ADDR2LINE", "1")
