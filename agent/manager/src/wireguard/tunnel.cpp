// The tunnel interface has no code of its own; this unit checks that its
// header stands alone.
#include "manager/src/wireguard/tunnel.hpp"
