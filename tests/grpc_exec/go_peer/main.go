// A grpc-go server of the interop schema (../proto/interop, all but legacy.proto, which only the
// grpc-js peer serves) with grpc-go's reflection service, for the interop tests. It listens on a
// loopback port, prints the port on one line and serves until its standard input closes.
//
// For each line "ending <code> <delay ms>" on its standard input it serves on a new loopback port
// (the line it prints) a server that ends its calls with statuses of its own: the method
// /demo.ending.Ending/End at a moment the caller chooses (see endCall), and a reflection service
// that ends every question with that code after that delay.
package main

import (
	"bufio"
	"context"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"time"

	bare "interoppb/bare"
	echo "interoppb/echo"
	kinds "interoppb/kinds"

	structpb "github.com/golang/protobuf/ptypes/struct"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/metadata"
	"google.golang.org/grpc/reflection"
	"google.golang.org/grpc/status"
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

func (types) EchoStruct(ctx context.Context, message *structpb.Struct) (*structpb.Struct, error) {
	return message, nil
}

func (types) EchoValue(ctx context.Context, message *structpb.Value) (*structpb.Value, error) {
	return message, nil
}

type bareServer struct{}

func (bareServer) Echo(ctx context.Context, ping *bare.Ping) (*bare.Ping, error) {
	return ping, nil
}

// Ends the call with its own status, read from the call's metadata: the code "x-end-code", the
// message "backend slow", the header and the trailer "x-why". "x-end-before-ms" is how long before
// the call's deadline it ends (negative: after it); "now" ends it at once. The header
// "x-deadline-ms" tells the deadline the call came with, in milliseconds from its arrival.
func endCall(_ interface{}, stream grpc.ServerStream) error {
	arrived := time.Now()
	md, _ := metadata.FromIncomingContext(stream.Context())
	first := func(key string) string {
		if values := md.Get(key); len(values) > 0 {
			return values[0]
		}
		return ""
	}
	code, _ := strconv.Atoi(first("x-end-code"))
	head := metadata.Pairs("x-why", "header")
	if deadline, ok := stream.Context().Deadline(); ok {
		head.Set("x-deadline-ms", strconv.FormatInt(deadline.Sub(arrived).Round(time.Millisecond).Milliseconds(), 10))
		if before := first("x-end-before-ms"); before != "now" {
			ms, _ := strconv.Atoi(before)
			time.Sleep(time.Until(deadline.Add(-time.Duration(ms) * time.Millisecond)))
		}
	}
	stream.SendHeader(head)
	stream.SetTrailer(metadata.Pairs("x-why", "trailer"))
	return status.Error(codes.Code(code), "backend slow")
}

var endingDesc = grpc.ServiceDesc{
	ServiceName: "demo.ending.Ending",
	HandlerType: (*interface{})(nil),
	Streams:     []grpc.StreamDesc{{StreamName: "End", Handler: endCall, ServerStreams: true, ClientStreams: true}},
}

// Serves on a new loopback port the method of endCall and a reflection service that ends every
// question with `code` after `delay`, with the header and the trailer "x-why". Returns the port.
func serveEnding(code codes.Code, delay time.Duration) (*grpc.Server, int, error) {
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return nil, 0, err
	}
	end := func(_ interface{}, stream grpc.ServerStream) error {
		time.Sleep(delay)
		stream.SendHeader(metadata.Pairs("x-why", "header"))
		stream.SetTrailer(metadata.Pairs("x-why", "trailer"))
		return status.Error(code, "backend slow")
	}
	s := grpc.NewServer()
	s.RegisterService(&endingDesc, struct{}{})
	s.RegisterService(&grpc.ServiceDesc{
		ServiceName: "grpc.reflection.v1.ServerReflection",
		HandlerType: (*interface{})(nil),
		Streams:     []grpc.StreamDesc{{StreamName: "ServerReflectionInfo", Handler: end, ServerStreams: true, ClientStreams: true}},
	}, struct{}{})
	go s.Serve(listener)
	return s, listener.Addr().(*net.TCPAddr).Port, nil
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
		var others []*grpc.Server
		lines := bufio.NewScanner(os.Stdin)
		for lines.Scan() {
			var code, delay int
			if _, err := fmt.Sscanf(strings.TrimSpace(lines.Text()), "ending %d %d", &code, &delay); err != nil {
				fmt.Println("error:", err)
				continue
			}
			other, port, err := serveEnding(codes.Code(code), time.Duration(delay)*time.Millisecond)
			if err != nil {
				fmt.Println("error:", err)
				continue
			}
			others = append(others, other)
			fmt.Println(port)
		}
		for _, other := range others {
			other.Stop()
		}
		s.Stop()
	}()
	s.Serve(listener)
}
