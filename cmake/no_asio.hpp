// Forced in front of every source of a module that must stay free of Asio (see wm_no_asio in
// cmake/modules.cmake). Every Asio header starts by including its configuration header, whose
// include guard is poisoned here: from then on any use of that name stops the compiler, whatever
// the order of the includes and however indirectly Asio is reached. The error reads
//   attempt to use poisoned "BOOST_ASIO_DETAIL_CONFIG_HPP"
// and means: this module is a protocol core or packet code, and does no I/O of its own.
#pragma GCC poison BOOST_ASIO_DETAIL_CONFIG_HPP
