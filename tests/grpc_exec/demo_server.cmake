# The grpc++ demo server of the gRPC tests and benchmark (library grpc_exec_demo_server), with its
# generated code. Included by tests/grpc_exec and bench/grpc.
include_guard(GLOBAL)
set(demo_dir ${CMAKE_SOURCE_DIR}/tests/grpc_exec)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET GLOBAL grpc++)
find_library(GRPCPP_REFLECTION grpc++_reflection REQUIRED)

set(gen ${CMAKE_BINARY_DIR}/generated/grpc_demo)
set(reflection_protos /usr/share/grpc-proto)
set(generated)
foreach(proto demo/shop grpc/reflection/v1/reflection)
  if(proto MATCHES "^grpc/")
    set(root ${reflection_protos})
  else()
    set(root ${demo_dir}/proto)
  endif()
  set(out ${gen}/${proto}.pb.cc ${gen}/${proto}.pb.h ${gen}/${proto}.grpc.pb.cc ${gen}/${proto}.grpc.pb.h)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND protobuf::protoc --cpp_out=${gen} --grpc_out=${gen} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
            -I ${root} ${root}/${proto}.proto
    DEPENDS ${root}/${proto}.proto)
  list(APPEND generated ${gen}/${proto}.pb.cc ${gen}/${proto}.grpc.pb.cc)
endforeach()

add_library(grpc_exec_demo_server STATIC ${generated} ${demo_dir}/demo_server.cpp ${CMAKE_SOURCE_DIR}/tests/http_exec/peer.cpp)
target_include_directories(grpc_exec_demo_server PUBLIC ${gen} ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(grpc_exec_demo_server PUBLIC OMBRELAN_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(grpc_exec_demo_server PUBLIC PkgConfig::GRPCPP ${GRPCPP_REFLECTION} protobuf::libprotobuf
  PkgConfig::NGHTTP2 OpenSSL::SSL Threads::Threads)

