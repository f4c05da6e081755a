// Placed first on the include path of protocol cores: every Asio header includes this one, so a
// core that pulls in Asio fails to build here instead of quietly growing an I/O dependency.
#error "protocol cores have no I/O: do not include Boost.Asio here"
