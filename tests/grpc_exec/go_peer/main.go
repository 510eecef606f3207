// A grpc-go server of the interop schema (../proto/interop, all but legacy.proto, which only the
// grpc-js peer serves) with grpc-go's reflection service, for the interop tests. It listens on a
// loopback port, prints the port on one line and serves until its standard input closes.
package main

import (
	"context"
	"fmt"
	"io"
	"net"
	"os"

	bare "interoppb/bare"
	echo "interoppb/echo"
	kinds "interoppb/kinds"

	"google.golang.org/grpc"
	"google.golang.org/grpc/metadata"
	"google.golang.org/grpc/reflection"
)

type server struct{}

func (server) Say(ctx context.Context, note *echo.Note) (*echo.Note, error) {
	trace := ""
	if md, ok := metadata.FromIncomingContext(ctx); ok && len(md.Get("x-trace")) > 0 {
		trace = md.Get("x-trace")[0]
	}
	grpc.SetHeader(ctx, metadata.Pairs("x-echo", trace))
	grpc.SetTrailer(ctx, metadata.Pairs("x-served", "grpc-go"))
	return note, nil
}

func (server) Repeat(note *echo.Note, stream echo.Echo_RepeatServer) error {
	for i := int32(0); i < note.Count; i++ {
		copy := *note
		copy.Text = fmt.Sprintf("%s %d", note.Text, i)
		if err := stream.Send(&copy); err != nil {
			return err
		}
	}
	return nil
}

func (server) Chat(stream echo.Echo_ChatServer) error {
	for {
		note, err := stream.Recv()
		if err == io.EOF {
			return nil
		}
		if err != nil {
			return err
		}
		if err := stream.Send(note); err != nil {
			return err
		}
	}
}

type types struct{}

func (types) Echo(ctx context.Context, message *kinds.Kinds) (*kinds.Kinds, error) {
	return message, nil
}

type bareServer struct{}

func (bareServer) Echo(ctx context.Context, ping *bare.Ping) (*bare.Ping, error) {
	return ping, nil
}

func main() {
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	s := grpc.NewServer()
	echo.RegisterEchoServer(s, server{})
	kinds.RegisterTypesServer(s, types{})
	bare.RegisterBareServer(s, bareServer{})
	reflection.Register(s)
	fmt.Println(listener.Addr().(*net.TCPAddr).Port)
	go func() {
		io.Copy(io.Discard, os.Stdin)
		s.Stop()
	}()
	s.Serve(listener)
}
