// The `host` submodule's builder: each binding file registers one contiguous run of the
// submodule's members, and the runs are called here in registration order.
#include "py/builders.hpp"

namespace kelvo::py {

void add_host_rows_1_8(Module& m);
void add_host_rows_9_9(Module& m);
void add_host_rows_10_12(Module& m);
void add_host_rows_13_16(Module& m);
void add_host_rows_17_23(Module& m);
void add_host_rows_25_25(Module& m);
void add_host_rows_28_32(Module& m);
void add_host_rows_39_42(Module& m);
void add_host_rows_43_43(Module& m);
void add_host_rows_44_47(Module& m);
void add_host_rows_48_49(Module& m);
void add_host_rows_68_74(Module& m);

void build_host(Module& parent) {
  Module m = Module::create("host");
  add_host_rows_1_8(m);
  add_host_rows_9_9(m);
  add_host_rows_10_12(m);
  add_host_rows_13_16(m);
  add_host_rows_17_23(m);
  add_host_rows_25_25(m);
  add_host_rows_28_32(m);
  add_host_rows_39_42(m);
  add_host_rows_43_43(m);
  add_host_rows_44_47(m);
  add_host_rows_48_49(m);
  add_host_rows_68_74(m);
  parent.attach(m);
}

}  // namespace kelvo::py
