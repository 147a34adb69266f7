// The fan-out bench's second yardstick: a broadcast server on gorilla's
// websocket, of the shape one reaches for to use many cores: a goroutine a
// viewer writing from a buffered channel, each word framed once (a
// prepared message) for every viewer, a viewer whose channel is full
// dropped. Fed as the listener is (words and a NUL on TCP port 32767, each
// answered after its showing time, the same rule), each word broadcast as
// one message of the listener's form to every viewer of ws://HOST:PORT/live.
//
//	go_broadcast WEB_PORT WPM
package main

import (
	"bufio"
	"encoding/json"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

// As many messages wait for a viewer as in the listener's queue.
const queuedMessages = 32

type viewer struct {
	conn     *websocket.Conn
	messages chan *websocket.PreparedMessage
}

type audience struct {
	guard   sync.RWMutex
	viewers map[*viewer]struct{}
}

func (watching *audience) join(joining *viewer) {
	watching.guard.Lock()
	watching.viewers[joining] = struct{}{}
	watching.guard.Unlock()
}

func (watching *audience) leave(leaving *viewer) {
	watching.guard.Lock()
	if _, in := watching.viewers[leaving]; in {
		delete(watching.viewers, leaving)
		close(leaving.messages)
	}
	watching.guard.Unlock()
}

// Each viewer is handed the one prepared message; one whose channel is
// full has fallen behind and is dropped.
func (watching *audience) broadcast(message *websocket.PreparedMessage) {
	var behind []*viewer
	watching.guard.RLock()
	for receiving := range watching.viewers {
		select {
		case receiving.messages <- message:
		default:
			behind = append(behind, receiving)
		}
	}
	watching.guard.RUnlock()
	for _, dropping := range behind {
		watching.leave(dropping)
		dropping.conn.Close()
	}
}

func writeMessages(writing *viewer) {
	for message := range writing.messages {
		if writing.conn.WritePreparedMessage(message) != nil {
			break
		}
	}
	writing.conn.Close()
}

// Reads what the page sends (nothing here) so that pings and the close
// are answered, and notices the viewer leaving.
func readMessages(watching *audience, reading *viewer) {
	reading.conn.SetReadLimit(64)
	for {
		if _, _, err := reading.conn.NextReader(); err != nil {
			break
		}
	}
	watching.leave(reading)
	reading.conn.Close()
}

// The showing-time rule, in microseconds (ASCII words).
func showingUs(word string, wpm int) int64 {
	halves := int64(2)
	bare := strings.TrimRight(word, "\"')]}")
	if strings.HasSuffix(bare, ".") || strings.HasSuffix(bare, "!") || strings.HasSuffix(bare, "?") {
		halves += 2
	} else if strings.HasSuffix(bare, ",") || strings.HasSuffix(bare, ";") || strings.HasSuffix(bare, ":") {
		halves++
	}
	if len(word) > 12 {
		halves += 2
	} else if len(word) > 8 {
		halves++
	}
	return halves * 30000000 / int64(wpm)
}

type wordMessage struct {
	Type     string `json:"type"`
	N        int    `json:"n"`
	Before   string `json:"before"`
	Focus    string `json:"focus"`
	After    string `json:"after"`
	Ms       int64  `json:"ms"`
	Back     int    `json:"back"`
	Rtl      bool   `json:"rtl"`
	Shown    int    `json:"shown"`
	Rate     int    `json:"rate"`
	RunningS int    `json:"running_s"`
}

var number = 0

// One client's words: each broadcast as it arrives, and answered once its
// time, counted from the later of its arrival and the answer before, ends.
func feed(client net.Conn, watching *audience, wpm int) {
	defer client.Close()
	reader := bufio.NewReader(client)
	shown := 0
	deadline := time.Now()
	for {
		word, err := reader.ReadString(0)
		if err != nil {
			return
		}
		word = word[:len(word)-1]
		arrived := time.Now()
		us := showingUs(word, wpm)
		number++
		shown++
		focus, after := "", ""
		if len(word) > 0 {
			focus, after = word[:1], word[1:]
		}
		text, _ := json.Marshal(wordMessage{Type: "word", N: number, Focus: focus, After: after,
			Ms: us / 1000, Shown: shown, Rate: wpm})
		message, _ := websocket.NewPreparedMessage(websocket.TextMessage, text)
		watching.broadcast(message)
		if arrived.After(deadline) {
			deadline = arrived
		}
		deadline = deadline.Add(time.Duration(us) * time.Microsecond)
		time.Sleep(time.Until(deadline))
		if _, err := client.Write([]byte{6}); err != nil {
			return
		}
	}
}

func main() {
	webPort, wpm := "8080", 1500
	if len(os.Args) > 1 {
		webPort = os.Args[1]
	}
	if len(os.Args) > 2 {
		wpm, _ = strconv.Atoi(os.Args[2])
	}
	watching := &audience{viewers: map[*viewer]struct{}{}}
	upgrader := websocket.Upgrader{ReadBufferSize: 1024, WriteBufferSize: 1024}
	http.HandleFunc("/live", func(response http.ResponseWriter, request *http.Request) {
		conn, err := upgrader.Upgrade(response, request, nil)
		if err != nil {
			return
		}
		joining := &viewer{conn: conn, messages: make(chan *websocket.PreparedMessage, queuedMessages)}
		watching.join(joining)
		go writeMessages(joining)
		go readMessages(watching, joining)
	})
	feedListener, err := net.Listen("tcp", "127.0.0.1:32767")
	if err != nil {
		os.Stderr.WriteString("go_broadcast: " + err.Error() + "\n")
		os.Exit(1)
	}
	go func() {
		for {
			client, err := feedListener.Accept()
			if err != nil {
				return
			}
			go feed(client, watching, wpm)
		}
	}()
	if err := http.ListenAndServe("127.0.0.1:"+webPort, nil); err != nil {
		os.Stderr.WriteString("go_broadcast: " + err.Error() + "\n")
		os.Exit(1)
	}
}
