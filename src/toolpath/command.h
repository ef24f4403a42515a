#pragma once
// `reliefgate toolpath SOURCE OUT.NC [options]`: a finishing program for any source the
// converter reads.
namespace rg::toolpath {

int RunToolpath(int argc, char** argv);

}  // namespace rg::toolpath
