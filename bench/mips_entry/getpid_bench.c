/* Runs the timed loops (getpid_loop.S); the kernel ends the run. */
void getpid_loop(void);

int main(void)
{
	getpid_loop();
	return 0;
}
