#!/bin/bash
# Builds the grpc-go peer from Debian's Go sources (golang-google-grpc-dev), without the network:
#   tests/grpc_exec/go_peer/build.sh <work folder>   → <work folder>/bin/grpc-go-peer
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mkdir -p "$1" && cd "$1" && pwd)
# Test files running side by side build into the same folder: one build at a time, each in full.
exec 9>"$work/.build-lock"
flock 9
protos="$here/../proto"
export GO111MODULE=off GOPROXY=off GOFLAGS= GOPATH="$work/gopath:/usr/share/gocode" GOCACHE="$work/gocache"
mkdir -p "$work/bin" "$work/gopath/src/grpcgopeer"
go build -o "$work/bin/protoc-gen-go" github.com/golang/protobuf/protoc-gen-go
# The Go packages of the well-known types in Debian's sources, and one Go package per proto file.
mappings=Mgoogle/protobuf/any.proto=github.com/golang/protobuf/ptypes/any
mappings+=,Mgoogle/protobuf/duration.proto=github.com/golang/protobuf/ptypes/duration
mappings+=,Mgoogle/protobuf/struct.proto=github.com/golang/protobuf/ptypes/struct
mappings+=,Mgoogle/protobuf/timestamp.proto=github.com/golang/protobuf/ptypes/timestamp
mappings+=,Mgoogle/protobuf/wrappers.proto=github.com/golang/protobuf/ptypes/wrappers
mappings+=,Mgoogle/protobuf/field_mask.proto=google.golang.org/genproto/protobuf/field_mask
names=(common echo kinds bare)
for name in "${names[@]}"; do mappings+=",Minterop/$name.proto=interoppb/$name"; done
# Each file generated on its own (this protoc-gen-go takes one package at a time).
for name in "${names[@]}"; do
  rm -rf "$work/gen" "$work/gopath/src/interoppb/$name"
  mkdir -p "$work/gen" "$work/gopath/src/interoppb/$name"
  protoc -I "$protos" --plugin=protoc-gen-go="$work/bin/protoc-gen-go" \
    --go_out=plugins=grpc,$mappings:"$work/gen" \
    "interop/$name.proto"
  find "$work/gen" -name '*.pb.go' -exec mv {} "$work/gopath/src/interoppb/$name/" \;
done
cp "$here/main.go" "$work/gopath/src/grpcgopeer/main.go"
# A peer started by an earlier build may still be running: the new program takes its place at once.
go build -o "$work/bin/grpc-go-peer.new" grpcgopeer
mv -f "$work/bin/grpc-go-peer.new" "$work/bin/grpc-go-peer"
