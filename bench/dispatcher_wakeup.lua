-- wrk: POST /wakeup with a comment that holds no command.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"event":"issue_comment","repo":"o/r","issue":7,"title":"A title","user":"alice","comment":"Looks good to me, thanks for the quick fix!"}'
