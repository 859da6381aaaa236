// Module under construction: loads, defines nothing yet.
#include "zf/module.hpp"

ZF_MODULE(m) { (void)m; }
