#include "mesh/node.hpp"
