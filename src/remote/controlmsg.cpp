#include "remote/controlmsg.hpp"
