# The async substrate.
varnok_component(varnok_framework
  SOURCES asio_impl.cpp
  DEPS Boost::headers fmt::fmt Threads::Threads)
